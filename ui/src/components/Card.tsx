import { forwardRef, type HTMLAttributes } from 'react';
import { cardClasses, dogEarClasses, mergeClasses, type CardVariant, type DogEar } from '../lib/classes';

export type CardProps = HTMLAttributes<HTMLDivElement> & {
  variant?: CardVariant;
  interactive?: boolean;
  dogEar?: DogEar;
};

export const Card = forwardRef<HTMLDivElement, CardProps>(function Card(
  { variant = 'flat', interactive = false, dogEar = false, className, children, ...rest },
  ref,
) {
  return (
    <div ref={ref} className={cardClasses({ variant, interactive, dogEar, className })} {...rest}>
      {variant === 'stack' && (
        <>
          <div aria-hidden="true" className="paper-stack-sheet paper-stack-sheet-back" />
          <div aria-hidden="true" className="paper-stack-sheet paper-stack-sheet-mid" />
          <div aria-hidden="true" className={mergeClasses('paper-stack-front', dogEarClasses(dogEar))} />
        </>
      )}
      {children}
    </div>
  );
});
