import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { Button, Chip, Dialog, Field, Input, Meter } from '../../src/components';

describe('Button', () => {
  it('while loading never calls its handler and stays in the tab order', () => {
    const onClick = vi.fn();
    render(
      <Button loading onClick={onClick}>
        Save
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Save' });
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(button).not.toHaveProperty('disabled', true);
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.tabIndex).toBe(0);
    button.focus();
    expect(document.activeElement).toBe(button);
  });
});

function DialogHarness({ busy = false, withButton = true }: { busy?: boolean; withButton?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <Dialog open={open} onClose={() => setOpen(false)} busy={busy}>
        <p>Body</p>
        {withButton && <button>First</button>}
        {withButton && <button>Last</button>}
      </Dialog>
    </>
  );
}

const press = (key: string, shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });

describe('Dialog', () => {
  it('with nothing focusable keeps Tab inside', () => {
    render(<DialogHarness withButton={false} />);
    fireEvent.click(screen.getByText('Open'));
    const dialog = screen.getByRole('dialog');
    expect(dialog.contains(document.activeElement)).toBe(true);
    press('Tab');
    press('Tab', true);
    expect(dialog.contains(document.activeElement)).toBe(true);
  });

  it('cycles Tab and Shift+Tab within the panel', () => {
    render(<DialogHarness />);
    fireEvent.click(screen.getByText('Open'));
    expect(document.activeElement).toBe(screen.getByText('First'));
    press('Tab');
    expect(document.activeElement).toBe(screen.getByText('Last'));
    press('Tab');
    expect(document.activeElement).toBe(screen.getByText('First'));
    press('Tab', true);
    expect(document.activeElement).toBe(screen.getByText('Last'));
  });

  it('while busy ignores Escape and the backdrop', () => {
    render(<DialogHarness busy />);
    fireEvent.click(screen.getByText('Open'));
    const dialog = screen.getByRole('dialog');
    press('Escape');
    fireEvent.click(dialog.parentElement as HTMLElement);
    expect(screen.queryByRole('dialog')).not.toBeNull();
  });

  it('closes on Escape and on the backdrop, not on a click in the panel', () => {
    render(<DialogHarness />);
    fireEvent.click(screen.getByText('Open'));
    fireEvent.click(screen.getByText('Body'));
    expect(screen.queryByRole('dialog')).not.toBeNull();
    press('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByText('Open'));
    fireEvent.click(screen.getByRole('dialog').parentElement as HTMLElement);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('gives focus and scrolling back when it closes', () => {
    document.body.style.overflow = 'scroll';
    render(<DialogHarness />);
    const opener = screen.getByText('Open');
    opener.focus();
    fireEvent.click(opener);
    expect(document.body.style.overflow).toBe('hidden');
    press('Escape');
    expect(document.body.style.overflow).toBe('scroll');
    expect(document.activeElement).toBe(opener);
    document.body.style.overflow = '';
  });
});

describe('Meter', () => {
  it.each([
    [1.7, 100],
    [-0.2, 0],
    [0.456, 46],
    [Number.NaN, 0],
  ])('given %s shows %s', (value, percent) => {
    render(<Meter value={value} caption="Storage" />);
    const bar = screen.getByRole('meter', { name: 'Storage' });
    expect(bar.getAttribute('aria-valuenow')).toBe(String(percent));
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(`${percent}%`);
  });
});

describe('Chip', () => {
  it('states its selection with aria-pressed unless it is given a role', () => {
    render(
      <>
        <Chip selected>Plain</Chip>
        <Chip role="radio" aria-checked selected>
          Radio
        </Chip>
      </>,
    );
    expect(screen.getByText('Plain').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByText('Radio').hasAttribute('aria-pressed')).toBe(false);
  });
});

describe('Field', () => {
  it('ties label and note to the control and marks it invalid while there is an error', () => {
    const { rerender } = render(
      <Field label="Name" help="Up to 200 characters.">
        <Input />
      </Field>,
    );
    const input = screen.getByLabelText('Name');
    expect(document.getElementById(input.getAttribute('aria-describedby') as string)?.textContent).toBe(
      'Up to 200 characters.',
    );
    expect(input.hasAttribute('aria-invalid')).toBe(false);
    act(() => {
      rerender(
        <Field label="Name" error="A project needs a name of up to 200 characters.">
          <Input />
        </Field>,
      );
    });
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(input.parentElement?.className).toBe('animate-shake');
    expect(document.getElementById(input.getAttribute('aria-describedby') as string)?.textContent).toBe(
      'A project needs a name of up to 200 characters.',
    );
  });
});
